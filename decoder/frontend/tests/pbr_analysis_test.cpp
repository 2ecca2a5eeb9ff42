// Peak-bit-rate analysis through the KTLDEC_SW_* functions, on containers and raw streams made
// here: one record per frame with its lossless and substream bits, file position and lossless
// offset; the console report and the rates; the time queries; branch points; the neutral results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

constexpr double kFrameDuration = 512.0 / 48000.0; // 48 kHz, 512-sample frames

// Frames whose lossless component has the given sizes, and the stream of them.
std::vector<Bytes> MakeFrames(const std::vector<unsigned>& xllSizes, unsigned pbrBufKB = 0) {
    std::vector<Bytes> frames;
    for (size_t i = 0; i < xllSizes.size(); ++i)
        frames.push_back(LosslessFrame(xllSizes[i], unsigned(i) + 1, 0, i == 0 ? pbrBufKB : 0));
    return frames;
}

// Opens the file for the analysis and loads every frame; the number of frames loaded.
int LoadAll(void* h, const std::string& path) {
    if (KTLDEC_SW_INIT_PBR_C_(h, path.c_str(), 0) != 1) return -1;
    int n = 0;
    while (KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1)
        ++n;
    return n;
}

CPBRBuffer& BufferOf(void* h) {
    return *KTLDecStreamFromHandle(h)->Input().pPBRBuffer;
}

// Every function that takes a handle, called with it; true when each gave its neutral result.
bool AllNeutral(void* h) {
    int peak = -7, avg = -7;
    const int sum =
        KTLDEC_SW_SET_PBR_SEAMLESS_SWITCH_C_(h, true) + KTLDEC_SW_PBR_CalBufferSize_C_(h, 1000000, true) +
        KTLDEC_SW_PBR_GetMaxDecodeBufferSize_C_(h) + KTLDEC_SW_PBR_GetTotalFrmCount_C_(h, true) +
        KTLDEC_SW_PBR_CodecDelayFrmCount_C_(h) + KTLDEC_SW_PBR_GetSegEnabled_C_(h) +
        KTLDEC_SW_PBR_GetPBRByFrmIndex_C_(h, 0, true, true, 0, 0) +
        KTLDEC_SW_PBR_GetPBRByFrmIndex_Bounded_C_(h, 0, 5, true, true, 0, 0) +
        KTLDEC_SW_PBR_GetPeakDecBufferByFrmIndex_Bounded_C_(h, 0, 5) + KTLDEC_SW_PBR_GetTotalEncTime_C_(h) +
        KTLDEC_SW_PBR_PBRCtrlEmbedded_C_(h) + KTLDEC_SW_PBR_InitGenPBRCtrlEncFile_C_(h) +
        KTLDEC_SW_PBR_GetLastEncFrame_C_(h) +
        KTLDEC_SW_PBR_GenPBRCtrlEncFile_C_(h, "x.ktlhd", nullptr, true) +
        KTLDEC_SW_PBR_GenWholePBRCtrlEncFile_C_(h, "x.ktlhd", true, true) +
        KTLDEC_SW_PBR_AbortGenPBRCtrlEncFile_C_(h) + KTLDEC_SW_PBR_Enable_Segment_Schedule_C_(h, true) +
        KTLDEC_SW_PBR_Enable_Segment_Region_C_(h, 1, 5) + KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true) +
        KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(h, 0, 0) + KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) +
        KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &peak, &avg, false);
    return sum == 0 && KTLDEC_SW_GetTotalEncodedLLBits_C_(h, true) == 0 &&
           KTLDEC_SW_PBR_GetFrmDuration_C_(h) == 0.0 && peak == -7 && avg == -7;
}

TEST(PBRAnalysis, InvalidHandlesAndHandlesWithoutAnalysisGiveNeutralResults) {
    CKTLDecEngine asset; // level 2
    CKTLDecHdl base;     // level 0
    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&asset), static_cast<void*>(&base)}) {
        EXPECT_TRUE(AllNeutral(h));
        EXPECT_EQ(KTLDEC_SW_PBR_GetOrigBitWidth_C_(h), 0);
        EXPECT_EQ(KTLDEC_SW_PBR_GetSampleRate_C_(h), 0);
        EXPECT_EQ(KTLDEC_SW_PBR_GetCurPBRCtrlFrame_C_(h), 0);
    }
    void* freed = KTLDEC_SW_ALLOCATE_C_();
    KTLDEC_SW_FREE_C_(freed);
    EXPECT_TRUE(AllNeutral(freed)); // refused by the registry, never read

    // A stream opened for decoding holds no peak-bit-rate buffer: its queries stay neutral.
    const std::vector<Bytes> frames = MakeFrames({400, 400, 400});
    TempStream file(Container(Concat(frames), 3, 512, 48000), ".ktlhd");
    void* h = KTLDEC_SW_ALLOCATE_C_();
    ASSERT_TRUE(static_cast<CKTLDecHdl*>(h)->KTLDecodeInit(nullptr, file.path().c_str()));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(AllNeutral(h));
    testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h);
}

TEST(PBRAnalysis, OneRecordPerFrameWithItsBitsPositionAndOffset) {
    // 937 frames of 512 samples at 48 kHz: 9995 ms.
    std::vector<unsigned> sizes;
    for (unsigned i = 0; i < 937; ++i)
        sizes.push_back(200 + (i * 53) % 700);
    const std::vector<Bytes> frames = MakeFrames(sizes);
    const Bytes stream = Concat(frames);
    const Bytes container = Container(stream, 937, 512, 48000);
    TempStream file(container, ".ktlhd");
    const size_t streamStart = size_t(
        std::search(container.begin(), container.end(), stream.begin(), stream.end()) - container.begin());
    ASSERT_LT(streamStart, container.size());

    void* h = KTLDEC_SW_ALLOCATE_C_();
    EXPECT_EQ(KTLDEC_SW_GetEncodedFilePos_C_(h), 0u);
    ASSERT_EQ(LoadAll(h, file.path()), 937);
    EXPECT_EQ(KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0), 0); // the end stays the end
    EXPECT_GE(KTLDEC_SW_GetEncodedFilePos_C_(h), uint64_t(streamStart + stream.size()));

    const CPBRBuffer& buf = BufferOf(h);
    ASSERT_EQ(buf.records.nNumRecords, 937);
    size_t pos = streamStart;
    for (int i = 0; i < 937; ++i) {
        const CPBRData& r = buf.records[i];
        const Bytes& f = frames[size_t(i)];
        // The lossless component starts with its sync word right after the substream header.
        static const uint8_t kSync[4] = {0x41, 0xA2, 0x95, 0x47};
        const size_t xllAt = size_t(std::search(f.begin(), f.end(), kSync, kSync + 4) - f.begin());
        ASSERT_EQ(r.nFrame, i);
        ASSERT_EQ(r.nVBRBits, int32_t(sizes[size_t(i)] * 8));
        ASSERT_EQ(r.nCBRBits, int32_t((f.size() - sizes[size_t(i)]) * 8));
        ASSERT_EQ(r.nSubStrmPos, int64_t(pos)) << i;
        ASSERT_EQ(r.nXLLOffset, uint32_t(xllAt)) << i;
        ASSERT_DOUBLE_EQ(r.rFrameDuration, kFrameDuration);
        pos += f.size();
    }
    EXPECT_DOUBLE_EQ(KTLDEC_SW_PBR_GetFrmDuration_C_(h), kFrameDuration);
    EXPECT_EQ(KTLDEC_SW_PBR_GetTotalFrmCount_C_(h, true), 937);
    EXPECT_EQ(KTLDEC_SW_PBR_GetTotalEncTime_C_(h), 9995);
    EXPECT_EQ(KTLDEC_SW_PBR_CodecDelayFrmCount_C_(h), 0); // no codec delay in the container
    EXPECT_EQ(buf.nFixedBitsPerFrame, 0);                 // no core substream
    EXPECT_EQ(KTLDEC_SW_PBR_GetOrigBitWidth_C_(h), 24);
    EXPECT_EQ(KTLDEC_SW_PBR_PBRCtrlEmbedded_C_(h), 0);
    EXPECT_EQ(KTLDEC_SW_GetDecodeMode(h, 4), 1);       // frames only parsed
    EXPECT_EQ(KTLDEC_SW_GetDecodeMode(h, 0x80000), 1); // stop at the first bad frame

    // A second open changes nothing.
    EXPECT_EQ(KTLDEC_SW_INIT_PBR_C_(h, file.path().c_str(), 0), 1);
    EXPECT_EQ(BufferOf(h).records.nNumRecords, 937);

    // Interval queries after a schedule: start = end = 0 reads frames 1..-1 (the -1 applied even
    // below the first frame); an end at the total duration is accepted, one millisecond more not.
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &peak, &avg, false), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(h, 0, 0),
              KTLDEC_SW_PBR_GetPBRByFrmIndex_Bounded_C_(h, 1, -1, true, true, 0, 0));
    // end 9995 ms: last frame trunc(9995 / 10.6667) - 1 = 936; start 1000 ms: frame 93.
    const int whole = KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(h, 1000, 9995);
    EXPECT_GT(whole, 0);
    EXPECT_EQ(whole, KTLDEC_SW_PBR_GetPBRByFrmIndex_Bounded_C_(h, 93, 936, true, true, 0, 0));
    EXPECT_EQ(KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(h, 0, 9996), 0);
    EXPECT_EQ(KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(h, 9995, 9995), 0); // start at the total
    EXPECT_EQ(KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(h, 500, 400), 0);   // start after end
    KTLDEC_SW_FREE_C_(h);
}

TEST(PBRAnalysis, ReportOfAUniformStreamSmoothedThroughTheMinimumBuffer) {
    // 1000-byte substream frames every 512/48000 s: 750,000 bit/s, as peak and as average.
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < 300; ++i) {
        Bytes f = LosslessFrame(900, i + 1);
        const unsigned header = unsigned(f.size()) - 900;
        frames.push_back(LosslessFrame(1000 - header, i + 1));
        ASSERT_EQ(frames.back().size(), 1000u);
    }
    TempStream file(Container(Concat(frames), 300, 512, 48000), ".ktlhd");
    void* h = KTLDEC_SW_ALLOCATE_C_();
    ASSERT_EQ(LoadAll(h, file.path()), 300);
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &peak, &avg, false), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(avg, 751); // ceil((750000 + 500) / 1000)
    const size_t unsmoothed = out.find("Peak Bitrate CBR core + VBR Lossless ext (kbps) w/o buffer: 750\n");
    const size_t nonSeamless = out.find(" for NON Seamless Switch\n");
    const size_t size = out.find("Buffer size (kB): 128\n");
    const size_t peakLine =
        out.find("Peak Bitrate CBR core + VBR ext (kbps): " + std::to_string(peak) + "\n");
    const size_t avgLine = out.find("Avg Bitrate CBR core + VBR ext (kbps): 751\n");
    EXPECT_EQ(unsmoothed, 0u) << out;
    EXPECT_LT(unsmoothed, nonSeamless) << out;
    EXPECT_LT(nonSeamless, size) << out;
    EXPECT_LT(size, peakLine) << out;
    EXPECT_LT(peakLine, avgLine) << out;
    EXPECT_NE(avgLine, std::string::npos) << out;
    // The schedule sends at most the unsmoothed rate and no less than the average.
    EXPECT_LE(peak, 751);
    EXPECT_GE(peak, 750);

    // Seamless switch cleared and the report off: only the occupancy line is printed.
    EXPECT_EQ(KTLDEC_SW_SET_PBR_SEAMLESS_SWITCH_C_(h, false), 1);
    EXPECT_EQ(KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true), 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &peak, &avg, false), 1);
    const std::string quiet = testing::internal::GetCapturedStdout();
    const int kb = (int(BufferOf(h).nPeakBufferBits) + 8191) / 8192;
    ASSERT_LT(kb, 128);
    EXPECT_EQ(quiet, "Buffer size (kB): " + std::to_string(kb) + " actual occupancy\n");
    KTLDEC_SW_FREE_C_(h);
}

TEST(PBRAnalysis, CoreFramesAreParsedAndCountAsConstantBits) {
    // 1008-byte core parts and 992-byte substream frames: 2000 bytes every 512/48000 s,
    // 1,500,000 bit/s; the core's 8064 bits are the constant bits of every frame.
    const unsigned header = unsigned(LosslessFrame(900, 1).size()) - 900;
    std::vector<Bytes> parts;
    std::vector<Bytes> subs;
    for (unsigned i = 0; i < 60; ++i) {
        subs.push_back(LosslessFrame(992 - header, i + 1, 0, 0, 1)); // asset id 0 is the core's
        parts.push_back(CoreFrame(1008, i + 1));
        parts.push_back(subs.back());
    }
    const Bytes stream = Concat(parts);
    const Bytes container = Container(stream, 60, 512, 48000);
    const size_t streamStart = size_t(
        std::search(container.begin(), container.end(), stream.begin(), stream.end()) - container.begin());
    TempStream file(container, ".ktlhd");
    void* h = KTLDEC_SW_ALLOCATE_C_();
    ASSERT_EQ(LoadAll(h, file.path()), 60); // no core decoder is needed to parse
    const CPBRBuffer& buf = BufferOf(h);
    EXPECT_EQ(buf.nFixedBitsPerFrame, 1008 * 8);
    EXPECT_EQ(KTLDEC_SW_GetCoreFrmBytes(h), 1008);
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(buf.records[i].nSubStrmPos, int64_t(streamStart + 2000u * unsigned(i) + 1008u)) << i;
        ASSERT_EQ(buf.records[i].nVBRBits + buf.records[i].nCBRBits, 992 * 8) << i;
    }
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &peak, &avg, false), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Peak Bitrate CBR core + VBR Lossless ext (kbps) w/o buffer: 1500\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(avg, 1501); // ceil((1500000 + 500) / 1000)
    KTLDEC_SW_FREE_C_(h);
}

TEST(PBRAnalysis, StreamCarryingItsOwnBufferSizeIsNotScheduled) {
    std::vector<unsigned> sizes(50, 600);
    sizes[10] = 3000;
    const std::vector<Bytes> frames = MakeFrames(sizes, 144);
    TempStream file(Container(Concat(frames), 50, 512, 48000), ".ktlhd");
    void* h = KTLDEC_SW_ALLOCATE_C_();
    ASSERT_EQ(LoadAll(h, file.path()), 50);
    EXPECT_EQ(KTLDEC_SW_PBR_PBRCtrlEmbedded_C_(h), 1);
    EXPECT_EQ(KTLDEC_SW_PBR_GetMaxDecodeBufferSize_C_(h), 144 * 8192);
    const int unsmoothed = BufferOf(h).GetPBR(false, true, 0, true);
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &peak, &avg, false), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(peak, unsmoothed);
    EXPECT_EQ(out, "Encoded file already contains PBR control\n"
                   "Peak Bitrate CBR core + VBR Lossless ext (kbps): " +
                       std::to_string(unsmoothed) +
                       "\n"
                       "Avg Bitrate CBR core + VBR Lossless ext (kbps): " +
                       std::to_string(avg) +
                       "\n"
                       "Buffer size (kB): 144\n");
    EXPECT_FALSE(BufferOf(h).GetBufferState(PBR_STATE_SCHEDULED));
    KTLDEC_SW_FREE_C_(h);
}

TEST(PBRAnalysis, CodecDelayFramesAndBranchPoints) {
    struct Case {
        unsigned codecDelay;
        std::vector<unsigned> table;
        int delayFrames;
        std::vector<unsigned> expected;
    };
    // 20 frames; D = codec delay / 512. A first entry within D + 2 is dropped; the frame count
    // closes the list unless the table already ends with it.
    const Case cases[] = {
        {1024, {1, 5, 8}, 2, {0, 5, 8, 20}},
        {1024, {5, 8}, 2, {0, 5, 8, 20}},
        {0, {3, 6, 20}, 0, {0, 3, 6, 20}},
        {1536, {}, 3, {}}, // no BRANCHPT chunk: no list
    };
    const std::vector<Bytes> frames = MakeFrames(std::vector<unsigned>(20, 300));
    for (const Case& c : cases) {
        TempStream file(Container(Concat(frames), 20, 512, 48000, c.codecDelay, c.table), ".ktlhd");
        void* h = KTLDEC_SW_ALLOCATE_C_();
        ASSERT_EQ(LoadAll(h, file.path()), 20);
        EXPECT_EQ(KTLDEC_SW_PBR_CodecDelayFrmCount_C_(h), c.delayFrames);
        const CKTLDecLLInputApps& in = KTLDecStreamFromHandle(h)->Input();
        ASSERT_EQ(in.nBranchPts, int(c.expected.size())) << c.codecDelay;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(in.naBranchPts.pData[i], c.expected[i]);
        EXPECT_EQ(in.nPBRProgress, 0u); // frame by frame: no progress figure
        KTLDEC_SW_FREE_C_(h);
    }
}

TEST(PBRAnalysis, LoadingAllFramesReportsProgressAndStopsAtADamagedFrame) {
    const std::vector<Bytes> frames = MakeFrames(std::vector<unsigned>(40, 500));
    Bytes stream = Concat(frames);
    TempStream whole(Container(stream, 40, 512, 48000), ".ktlhd");
    stream[frames[0].size() * 30] = 0x00; // frame 31's sync word broken
    TempStream damaged(Container(stream, 40, 512, 48000), ".ktlhd");

    CKTLDecStream a;
    CKTLDecLLInputApps& in = a.Input();
    ASSERT_TRUE(in.KTLInitPBRBuffer(whole.path().c_str(), 0, 0, false, false));
    ASSERT_TRUE(in.KTLReadDataPBRBuffer(0, false, false, false));
    EXPECT_EQ(in.pPBRBuffer->records.nNumRecords, 40);
    EXPECT_EQ(in.nPBRProgress, 100u);

    CKTLDecStream b;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(b.Input().KTLInitPBRBuffer(damaged.path().c_str(), 0, 0, false, false));
    ASSERT_TRUE(b.Input().KTLReadDataPBRBuffer(0, false, false, false));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.Input().pPBRBuffer->records.nNumRecords, 30); // reading stops at the damaged frame
}

TEST(PBRAnalysis, AnInputOpenForDecodingIsNotAnalysed) {
    const std::vector<Bytes> frames = MakeFrames(std::vector<unsigned>(10, 400));
    TempStream file(Container(Concat(frames), 10, 512, 48000), ".ktlhd");
    CKTLDecStream decoding;
    ASSERT_TRUE(decoding.KTLDecodeInit(nullptr, file.path().c_str()));
    EXPECT_FALSE(decoding.Input().KTLInitPBRBuffer(file.path().c_str(), 0, 0, false, false));
    EXPECT_FALSE(decoding.Input().pPBRBuffer);
    EXPECT_FALSE(decoding.Input().KTLReadDataPBRBuffer(0, false, false, false));
    // Opened for analysis, a second open keeps it as it is.
    CKTLDecStream analysing;
    ASSERT_TRUE(analysing.Input().KTLInitPBRBuffer(file.path().c_str(), 0, 0, false, false));
    EXPECT_TRUE(analysing.Input().KTLInitPBRBuffer(file.path().c_str(), 0, 0, false, false));
    ASSERT_TRUE(analysing.Input().KTLReadDataPBRBuffer(0, false, false, false));
    EXPECT_EQ(analysing.Input().pPBRBuffer->records.nNumRecords, 10);
}

TEST(PBRAnalysis, StreamsWithoutLosslessMarkingAreRefusedAndSettersAct) {
    const std::vector<Bytes> frames = MakeFrames(std::vector<unsigned>(5, 300));
    // A raw stream file is not marked VBR when it is opened.
    TempStream raw(Concat(frames), ".ktl");
    void* h = KTLDEC_SW_ALLOCATE_C_();
    testing::internal::CaptureStdout();
    EXPECT_EQ(KTLDEC_SW_INIT_PBR_C_(h, raw.path().c_str(), 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Encoded file is not VBR.\nNo PBR data generated.");
    EXPECT_TRUE(AllNeutral(h));
    KTLDEC_SW_FREE_C_(h);
    // Forced, the raw stream is analysed; its first counted frame is 1.
    CKTLDecStream s;
    ASSERT_TRUE(s.Input().KTLInitPBRBuffer(raw.path().c_str(), 0, 0, true, false));
    ASSERT_TRUE(s.Input().KTLReadDataPBRBuffer(0, false, false, false));
    EXPECT_EQ(s.Input().pPBRBuffer->records.nNumRecords, 5);
    EXPECT_EQ(s.Input().pPBRBuffer->nStartFrame, 1);
    EXPECT_EQ(s.Input().nBranchPts, 0);

    // Missing file: refused, nothing created.
    CKTLDecStream missing;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(missing.Input().KTLInitPBRBuffer("/nonexistent/x.ktlhd", 0, 0, false, false));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(missing.Input().pPBRBuffer);

    // Writing a controlled stream from the schedule in force needs a schedule; a region
    // schedules the stream over its frames.
    TempStream file(Container(Concat(frames), 5, 512, 48000), ".ktlhd");
    h = KTLDEC_SW_ALLOCATE_C_();
    ASSERT_EQ(LoadAll(h, file.path()), 5);
    testing::internal::CaptureStdout();
    const std::string outPath = file.path() + ".out.ktlhd";
    EXPECT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFile_C_(h, outPath.c_str(), nullptr, false), 0);
    int peak = 0, avg = 0;
    EXPECT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &peak, &avg, true), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("No transmit schedule"), std::string::npos) << out;
    KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
    EXPECT_EQ(KTLDEC_SW_PBR_Enable_Segment_Region_C_(h, 2, 3), 1);
    EXPECT_EQ(KTLDEC_SW_PBR_GetSegEnabled_C_(h), 1);
    const CPBRBuffer& regionBuf = *KTLDecStreamFromHandle(h)->Input().pPBRBuffer;
    EXPECT_EQ(regionBuf.nRegionFirst, 1); // frames 2..3 from 1, as indices from 0
    EXPECT_EQ(regionBuf.nRegionLast, 2);
    EXPECT_TRUE(regionBuf.GetBufferState(PBR_STATE_SCHEDULED));
    // The other setters answer 1 and act.
    EXPECT_EQ(KTLDEC_SW_PBR_Enable_Segment_Schedule_C_(h, true), 1);
    EXPECT_EQ(KTLDEC_SW_PBR_GetSegEnabled_C_(h), 1);
    EXPECT_EQ(KTLDEC_SW_PBR_AbortGenPBRCtrlEncFile_C_(h), 1);
    EXPECT_TRUE(KTLDecStreamFromHandle(h)->Input().bPBRCtrlAbort);
    KTLDecStreamFromHandle(h)->Input().m_nFrameCount = 9;
    EXPECT_EQ(KTLDEC_SW_PBR_GetCurPBRCtrlFrame_C_(h), 9);
    EXPECT_EQ(KTLDEC_SW_PBR_InitGenPBRCtrlEncFile_C_(h), 1);
    EXPECT_EQ(KTLDEC_SW_PBR_GetCurPBRCtrlFrame_C_(h), 0);
    KTLDEC_SW_FREE_C_(h);
}

} // namespace
