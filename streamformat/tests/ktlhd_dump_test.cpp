// Container text dump: the exact text of a written and read-back container, and the
// line-level cases of single chunks.
#include <gtest/gtest.h>

#include <string>

#include "streamformat/KTLHDFile.h"
#include "testsupport/ktlhd_test_util.h"

using ktlhdtest::CaptureText;

TEST(KtlhdDump, WrittenReadBackContainerDumpsExactly) {
    CKTLHDFile src;
    ktlhdtest::FillFullModel(src);
    // Codes 3 and 9 have no defined meaning in the dump, so both header lines must say Undefined.
    // They are set after FillFullModel so that they replace its values.
    src.GetMetaHdr()->nTCClockCode = 3;
    src.GetMetaHdr()->nFrameRateCode = 9;
    // A peak rate of 0 is printed as n/a instead of as a number.
    src.SetExtSSPBR(0);
    bool ok = false;
    const ktlhdtest::Bytes bytes = ktlhdtest::WriteContainer(src, 400, &ok);
    ASSERT_TRUE(ok);
    FILE* file = ktlhdtest::TempFileWith(bytes);
    ASSERT_NE(file, nullptr);
    CKTLHDFile f;
    ASSERT_TRUE(f.ReadFile(file));
    // The file is closed only after the dump, because a model that was read leaves its navigation
    // entries in the file until they are asked for.
    const std::string text = CaptureText([&](FILE* out) { EXPECT_TRUE(f.DumpInfo(out)); });
    fclose(file);

    // Every tab, blank line and spelling is compared, so any change to a dump line must be
    // repeated here. Masks print in decimal: 15 is 0x0F. The source sample count is a field of its
    // own, not the product 30 x 1024 = 30720. That product lasts 0.32 s at 96000 Hz, or 8 frames
    // at 25 per second, which agrees with the end timecode. The 400 bytes are the length passed to
    // WriteContainer, and the blackout size of 8 includes one byte of fill.
    const std::string expected =
        "KTLHD Header Chunk\n"
        "\tKTLHD Header Verison 0\n"
        "\tTimeCode reference clock=Undefined\n"
        "\tTimeCode Frame Rate=Undefined\n"
        "\tVBR mask enabled\n"
        "\tPBR Scheduled mask enabled\n"
        "\tVBR Navigation Table mask enabled\n"
        "\tCore Substream mask enabled\n"
        "\tExtension Substream mask enabled\n"
        "\tNum of Audio Presentations=1\n"
        "End KTLHD Header Chunk\n\n"
        "Begin Core SubStream Chunk\n"
        "\tCore Sample Rate=48000\n"
        "\tCore Encode BitRate=1509\n"
        "\tCore ChMask=15\n"
        "\tCore Channels: Ctr L R LS RS LFE\n"
        "\tCore Frame Payload(Bytes)=2012\n"
        "End Core SubStream Chunk\n\n"
        "Begin Ext SubStream Chunk\n"
        "\tAvg BitRate=3000\n"
        "\tExt contains VBR component.\n"
        "\tPBR=n/a\n"
        "\tPBRBuffer=128\n"
        "End Ext SubStream Chunk\n\n"
        "Begin Audio Presentation Chunk\n"
        "\tAudio Presentation Index =0\n"
        "\tMax SampleRate=96000\n"
        "\tTotal Number of Frames=30\n"
        "\tTotal Number of samples per frame=1024\n"
        "\tTotal Number of samples in original(@ Max SampleRate)=30620\n"
        "\tChannel Mask=15\n"
        "\tChannels: Ctr L R LS RS LFE\n"
        "\tCodec delay in samples=2048\n"
        "\tBackward Compatible Core Designated\n"
        "\tBackward Compatible Core SampleRate=48000\n"
        "\tBackward Compatible Core BitRate=1509\n"
        "\tBackward Compatible Core ChMask=15\n"
        "\tBackward Compatible Core Channels: Ctr L R LS RS LFE\n"
        "\tLSB Trim percentage=12\n"
        "\tVBR Encoding\n"
        "End Audio Presentation Chunk\n\n"
        "Begin Stream Data Chunk\n"
        "Encoded Stream Size=400 bytes\n"
        "End Stream Data Chunk\n\n"
        "Begin Navigation Table Chunk\n"
        "\tNum of Entries=3\n"
        "\tFrame Interval=10\n"
        "\tBytes Per Entry=2\n"
        "\tSkipping printing of Navigation entries.\n"
        "End Navigation Table Chunk\n\n"
        "Begin Time code Chunk\n"
        "\tTime code clock =96000\n"
        "\tTimeCode Frame Rate=25\n"
        "\tStart TimeCode=01:00:00:00\n"
        "\tEnd TimeCode=01:00:00:08\n"
        "\tReference TimeCode=00:59:59:00\n"
        "End Time code Chunk\n\n"
        "Begin Build Ver Chunk\n"
        "BUILD DATE = Oct 14 2010\nBUILD TIME = 00:34:09\nVERSION = 325\nREVISION = 49\n\n"
        "End Build Ver Chunk\n\n"
        "Begin File Info Chunk\n"
        "Title=Test\nChannels=5.1\n"
        "End File Info Chunk\n\n"
        "Begin Blackout Chunk\n"
        "Size: 8\n"
        "End Blackout Chunk\n\n"
        "Begin Branch Table Chunk\n"
        "\tNum of Entries=3\n"
        "\tBytes Per Entry=2\n"
        "\tSkipping printing of Branch entries.\n"
        "End Branch Table Chunk\n\n"
        "Begin Asset Table Chunk\n"
        "\tNum of Assets=3\n"
        "\tAsset Names:\n"
        "\tIndex=0\tMain\n"
        "\tIndex=1\tCommentary\n"
        "\tIndex=2\tMusic\n"
        "\tBytes Per Frm Offset Entry=2\n"
        "\tActive Asset Bitwidth=2\n"
        "\tBytes Per Active Asset Entry=1\n"
        "\tNum of Frame Entries=2\n"
        "\t\tFrame Offset=0\n"
        "\t\tActive Asset Index=0 2 \n"
        "\t\tFrame Offset=700\n"
        "\t\tActive Asset Index=1 \n"
        "End Asset Table Chunk\n\n";
    EXPECT_EQ(text, expected);
}

TEST(KtlhdDump, HeaderClockAndRateLines) {
    // Clock codes 0 to 2 name a rate and 3 is undefined. Frame rate code 0 means not indicated,
    // which is distinct from the undefined codes 8 and 12. Codes 6 and 7 show that drop and
    // non-drop variants of one rate have separate codes.
    struct Case {
        unsigned clock;
        unsigned rate;
        const char* clockLine;
        const char* rateLine;
    } cases[] = {
        {0, 0, "\tTimeCode reference clock=1.0/32000.0\n", "\tTimeCode Frame Rate=Not Indicated\n"},
        {1, 1, "\tTimeCode reference clock=1.0/44100.0\n", "\tTimeCode Frame Rate=23.976\n"},
        {2, 4, "\tTimeCode reference clock=1.0/48000.0\n", "\tTimeCode Frame Rate=29.97 Drop\n"},
        {2, 6, "\tTimeCode reference clock=1.0/48000.0\n", "\tTimeCode Frame Rate=30 Drop\n"},
        {2, 7, "\tTimeCode reference clock=1.0/48000.0\n", "\tTimeCode Frame Rate=30\n"},
        {3, 8, "\tTimeCode reference clock=Undefined\n", "\tTimeCode Frame Rate=Undefined\n"},
        {3, 12, "\tTimeCode reference clock=Undefined\n", "\tTimeCode Frame Rate=Undefined\n"},
    };
    for (const auto& c : cases) {
        // A new header for each case has no flags set, so none of the "mask enabled" lines appear
        // and the expected text consists only of the version, clock, rate and presentation count.
        CKTLHDMetaHdr h;
        h.nTCClockCode = static_cast<uint16_t>(c.clock);
        h.nFrameRateCode = static_cast<uint8_t>(c.rate);
        const std::string expected = std::string("KTLHD Header Chunk\n\tKTLHD Header Verison 0\n") +
                                     c.clockLine + c.rateLine +
                                     "\tNum of Audio Presentations=0\nEnd KTLHD Header Chunk\n\n";
        EXPECT_EQ(CaptureText([&](FILE* out) { h.DumpInfo(out); }), expected);
    }
}

TEST(KtlhdDump, ExtensionSubstreamLines) {
    CKTLHDFile f;
    // An average rate of 0 leaves its line out completely, whereas a peak rate or buffer size of 0
    // prints n/a.
    f.SetExtSSAvgBitRate(0);
    f.SetExtSSFramePayload(4000);
    EXPECT_EQ(CaptureText([&](FILE* out) { f.GetExtSSHdr()->DumpInfo(out); }),
              "Begin Ext SubStream Chunk\n\tExt contains only CBR components.\n"
              "\tExt Frame Payload(Bytes)=4000\nEnd Ext SubStream Chunk\n\n");
    // The flag is set in the container's header, yet it changes what the extension chunk prints.
    // The frame payload of 4000 is still stored, but its line gives way to the peak rate and
    // buffer lines.
    f.SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
    f.SetExtSSPBR(6000);
    f.SetExtSSPBRBufSize(0);
    EXPECT_EQ(CaptureText([&](FILE* out) { f.GetExtSSHdr()->DumpInfo(out); }),
              "Begin Ext SubStream Chunk\n\tExt contains VBR component.\n\tPBR=6000\n"
              "\tPBRBuffer=n/a\nEnd Ext SubStream Chunk\n\n");
}

TEST(KtlhdDump, PresentationWithDesignatedCoreOnly) {
    CKTLHDAudioPresMetaHdr p;
    // These flags give the designated-core line and the LBR line. They call for neither the core's
    // own rate, bit rate and channels nor the trim percentage, which the checks below expect to be
    // absent.
    p.nMetaDataMask = 0x1 | 0x8;
    // This single bit stands for a pair, so the channel line names both L and R.
    p.nSpkrActChMask = 0x2;
    const std::string text = CaptureText([&](FILE* out) { p.DumpInfo(out); });
    // The search text runs over several lines up to the chunk's end, so it also fixes their order
    // and shows that nothing is printed between them.
    EXPECT_NE(text.find("\tChannels: L R\n\tCodec delay in samples=0\n\tBackward Compatible Core Designated\n"
                        "\tLBR Encoding\nEnd Audio Presentation Chunk\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Backward Compatible Core SampleRate"), std::string::npos);
    EXPECT_EQ(text.find("LSB Trim"), std::string::npos);
}

TEST(KtlhdDump, SpeakerLabels) {
    // A null prefix selects the default label with its leading tab, while a given prefix is used
    // exactly as passed. An empty mask leaves no trailing space. Some bits name two speakers: 0x0F
    // has four bits but six names, and 0xFFF0 has twelve bits but nineteen names.
    struct Case {
        unsigned mask;
        const char* prefix;
        const char* text;
    } cases[] = {
        {0x3, nullptr, "\tChannels: Ctr L R\n"},
        {0x0, nullptr, "\tChannels:\n"},
        {0x0F, "\t\tSpeaker Activity:", "\t\tSpeaker Activity: Ctr L R LS RS LFE\n"},
        {0xFFF0, "P:",
         "P: Cs HiLeft HiRight LSrrdRear RSrrdRear HiCtr TopCtrSrrd LCtr RCtr LWide RWide LSideSrrd RSideSrrd"
         " LFE2 HiSideLeft HiSideRight HiRearCtr HiRearLeft HiRearRight\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureText(
                      [&](FILE* out) { EXPECT_TRUE(CKTLHDFile::DumpSpkrActChMask(c.mask, out, c.prefix)); }),
                  c.text);
    }
    // A null stream makes the call return false; it does not fall back to standard output.
    EXPECT_FALSE(CKTLHDFile::DumpSpkrActChMask(1, nullptr, nullptr));
}

TEST(KtlhdDump, AssetEntryWithEmptyList) {
    CKTLHDAssetTable a;
    a.AddAssetName("X");
    // The entry has frame offset 9 and no active assets, so the dump prints its offset but no line
    // of active indexes.
    a.AddPackedFrmOffsetEntry(9, 0, 0);
    // The sizes are computed before the dump, which prints the entry widths. Offset 9 fits in one
    // byte and a single asset gives a bit width of 1. With the only list empty, an active asset
    // entry takes 0 bytes.
    a.CalSize(true, true);
    EXPECT_EQ(CaptureText([&](FILE* out) { a.DumpInfo(out); }),
              "Begin Asset Table Chunk\n\tNum of Assets=1\n\tAsset Names:\n\tIndex=0\tX\n"
              "\tBytes Per Frm Offset Entry=1\n\tActive Asset Bitwidth=1\n\tBytes Per Active Asset Entry=0\n"
              "\tNum of Frame Entries=1\n\t\tFrame Offset=9\nEnd Asset Table Chunk\n\n");
}

TEST(KtlhdDump, NullStreamWritesNothing) {
    CKTLHDFile f;
    // The model is filled first, so each chunk has content to print and the refusals below come
    // from the null stream, not from missing data.
    ktlhdtest::FillFullModel(f);
    // Each chunk is called directly, because each DumpInfo has to check the stream itself and
    // cannot rely on a check made by the container's own dump.
    EXPECT_FALSE(f.GetMetaHdr()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetCoreSSHdr()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetExtSSHdr()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetAudioPresHdr(0)->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetStreamChunk()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetNavTable()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetTimeCodeHdr()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetBuildVerHdr()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetFileInfoHdr()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetBlackoutHdr()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetBranchTable()->DumpInfo(nullptr));
    EXPECT_FALSE(f.GetAssetTable()->DumpInfo(nullptr));
}
