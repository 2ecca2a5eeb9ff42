// Peak-bit-rate-controlled files written segment by segment between the branch points of a
// container of real lossless encodes (300 frames, branch points at frames 100 and 200), checked
// by a model of their own: every source frame is rebuilt from the slots, no segment's data
// reaches into another, a decoder buffer never exceeds the recorded size nor runs dry, the
// file decodes to the source, and its rates are those of the segments and of the whole stream.
// Also: regions, random access into the walk, loading a stream with or without its database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/tests/pbr_model.h"
#include "streamformat/KTLHDChunks.h"
#include "testsupport/seek_streams.h"
#include "testsupport/temp_folder.h"

namespace {

using namespace seekstreams;
using namespace pbrmodel;

constexpr unsigned kSegFrames = 300;
const double kFrameSec = double(kLen) / kRate;

Bytes SegmentedContainer(const std::vector<unsigned>& branchPoints) {
    return MakeBranchedContainer(kSegFrames, branchPoints);
}

// The lossless bytes of each source frame, read from its header by the model.
std::vector<Bytes> SourceXll() {
    std::vector<Bytes> out;
    for (unsigned k = 0; k < kSegFrames; ++k) {
        Rebuilt r;
        EXPECT_TRUE(ReadBack(Frames()[k], r)) << k;
        out.push_back(r.xll);
    }
    return out;
}

Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A handle with the file opened for analysis and every frame loaded; the report off.
void* Loaded(const std::string& path) {
    void* h = KTLDEC_SW_ALLOCATE_C_();
    testing::internal::CaptureStdout();
    bool ok = KTLDEC_SW_INIT_PBR_C_(h, path.c_str(), 0) == 1;
    while (ok && KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1) {
    }
    testing::internal::GetCapturedStdout();
    KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
    if (ok) return h;
    KTLDEC_SW_FREE_C_(h);
    return nullptr;
}

CKTLDecLLInputApps& In(void* h) {
    return KTLDecStreamFromHandle(h)->Input();
}

struct Written {
    bool ok = false;
    int peak = 0, avg = 0;
    std::string said, digest;
};

Written WriteSegments(const std::string& path, bool oneSegment, bool navFile) {
    Written w;
    void* h = Loaded(path);
    if (h == nullptr) return w;
    testing::internal::CaptureStdout();
    w.ok = In(h).KTLGenerateWholePBRScheduledEncFile(path.c_str(), &w.peak, &w.avg, oneSegment, navFile);
    w.said = testing::internal::GetCapturedStdout();
    w.digest = In(h).m_strPBRCtrlDigest;
    KTLDEC_SW_FREE_C_(h);
    return w;
}

TEST(PBRSegments, BranchPointsGiveThreeSegmentsTheModelRebuilds) {
    Folder dir;
    ASSERT_TRUE(dir.Write("song.ktlhd", SegmentedContainer({100, 200})));
    const std::string outName = dir.Path("songPBRCtrl.ktlhd");
    const Written w = WriteSegments(dir.Path("song.ktlhd"), false, true);
    ASSERT_TRUE(w.ok) << w.said;
    EXPECT_EQ(dir.List(), "song.ktlhd\nsongPBRCtrl.ktlhd\nsongPBRCtrl_NavTbl.txt\n");

    // The proof, with md5sum's digest.
    const std::string md5sum = Folder::Run("md5sum '" + outName + "'").substr(0, 32);
    EXPECT_EQ(w.digest, md5sum);
    EXPECT_NE(w.said.find("The MD5 hash for the file is:\n" + md5sum + " *" + outName + "\n"),
              std::string::npos);

    // Header: controlled, buffer size in steps of 16 kB from 128, the rates without a core.
    Opened o(outName);
    ASSERT_TRUE(o.ok);
    EXPECT_NE(o.s.Input().m_nStreamMode & KTLDEC_SMODE_PBR_SCHEDULED, 0u);
    const CKTLHDExtSSMetaHdr* ext = o.s.Input().m_pHDFile->GetExtSSHdr();
    ASSERT_NE(ext, nullptr);
    const unsigned bufferKB = ext->nPBRBufSize;
    EXPECT_GE(bufferKB, 128u);
    EXPECT_EQ(bufferKB % 16, 0u);
    EXPECT_EQ(int(ext->nAvgBitRate), w.avg);
    EXPECT_EQ(int(ext->nPeakBitRate), w.peak);
    EXPECT_NE(o.s.Input().m_pHDFile->GetMode(KTLHD_MODE_BRANCHPT), false); // the branch points go along

    // The average is the whole stream's: every extension substream byte over the duration, in
    // kbit/s as the analysis rounds them (up, after adding 500 bit/s).
    uint64_t bytes = 0;
    for (unsigned k = 0; k < kSegFrames; ++k)
        bytes += Frames()[k].size();
    EXPECT_EQ(w.avg, int(std::ceil((double(bytes) * 8 / (kSegFrames * kFrameSec) + 500) / 1000)));
    // The peak is the largest of the three segments', each scheduled alone.
    void* h = Loaded(dir.Path("song.ktlhd"));
    ASSERT_NE(h, nullptr);
    int largest = 0;
    for (auto [first, last] : {std::pair{1, 99}, {100, 199}, {200, 300}}) {
        int p = 0, a = 0;
        ASSERT_EQ(KTLDEC_SW_PBR_Enable_Segment_Region_C_(h, first, last), 1);
        ASSERT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, nullptr, &p, &a, false), 1);
        largest = std::max(largest, p);
    }
    KTLDEC_SW_FREE_C_(h);
    EXPECT_EQ(w.peak, largest);
    EXPECT_GT(w.peak, w.avg);

    // The frames, split by their own headers from the first navigation entry on; the table
    // points at each of them.
    unsigned interval = 0;
    const std::vector<uint64_t> nav = NavEntries(outName, interval);
    ASSERT_EQ(interval, 1u);
    ASSERT_EQ(nav.size(), size_t(kSegFrames));
    const Bytes file = ReadAll(outName);
    std::vector<Rebuilt> out;
    ASSERT_TRUE(SplitFrames(file, nav[0], kSegFrames, out));
    uint64_t at = nav[0];
    for (unsigned n = 0; n < kSegFrames; ++n) {
        EXPECT_EQ(nav[n], at) << n;
        at += out[n].ext.size();
        // No slot carries more than the peak rate allows.
        EXPECT_LE(double(out[n].xll.size()) * 8, (w.peak + 1) * 1000.0 * kFrameSec) << n;
    }

    std::vector<size_t> firstSlot;
    int moved = 0;
    ExpectSourceRebuilt(out, SourceXll(), bufferKB, firstSlot, moved);
    EXPECT_GT(moved, 0) << "the schedule moved no data";
    // Segments: frames 100 and 200 (from 1) start at the first byte of their own slot, so
    // nothing of a segment is sent before it begins nor after it ends.
    for (size_t j : {99u, 199u}) {
        EXPECT_EQ(firstSlot[j], j);
        EXPECT_TRUE(out[j].sync);
        EXPECT_EQ(out[j].syncOffset, 0u) << j;
    }

    o.ExpectFramesFrom(1, kSegFrames);
}

TEST(PBRSegments, OneSegmentWritesWhatTheWholeScheduleWrites) {
    Folder a, b;
    const Bytes src = SegmentedContainer({100, 200});
    ASSERT_TRUE(a.Write("song.ktlhd", src));
    ASSERT_TRUE(b.Write("song.ktlhd", src));
    const Written w = WriteSegments(a.Path("song.ktlhd"), true, false);
    ASSERT_TRUE(w.ok) << w.said;
    void* h = KTLDEC_SW_ALLOCATE_C_();
    int peak = 0, avg = 0;
    KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
    testing::internal::CaptureStdout();
    const int ok = KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, b.Path("song.ktlhd").c_str(), &peak, &avg, true);
    testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(w.peak, peak);
    EXPECT_EQ(w.avg, avg);
    // The same header, frames, navigation table and timecode; the whole-stream writer alone
    // carries the branch points on, as the last chunk.
    const Bytes one = ReadAll(a.Path("songPBRCtrl.ktlhd"));
    const Bytes scheduled = ReadAll(b.Path("songPBRCtrl.ktlhd"));
    EXPECT_FALSE(scheduled.empty());
    ASSERT_GT(one.size(), scheduled.size() + 8);
    EXPECT_TRUE(std::equal(scheduled.begin(), scheduled.end(), one.begin()));
    EXPECT_EQ(
        std::string(one.begin() + ptrdiff_t(scheduled.size()), one.begin() + ptrdiff_t(scheduled.size()) + 8),
        "BRANCHPT");
    EXPECT_EQ(a.List(), "song.ktlhd\nsongPBRCtrl.ktlhd\n");
}

TEST(PBRSegments, AbortFromAnotherThreadLeavesNoFile) {
    Folder dir;
    ASSERT_TRUE(dir.Write("song.ktlhd", SegmentedContainer({100, 200})));
    void* h = Loaded(dir.Path("song.ktlhd"));
    ASSERT_NE(h, nullptr);
    pbrmodel::ExpectAbortLeavesOnlyTheSource(
        dir, h,
        [&] {
            return KTLDEC_SW_PBR_GenWholePBRCtrlEncFile_C_(h, dir.Path("song.ktlhd").c_str(), true, false);
        },
        int(kSegFrames));
}

TEST(PBRSegments, RefusalsLeaveNoFile) {
    Folder dir;
    ASSERT_TRUE(dir.Write("song.ktlhd", SegmentedContainer({})));
    void* h = Loaded(dir.Path("song.ktlhd"));
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(In(h).KTLWritePBRSchedEncFileMain(nullptr, false));
    // Once the stream is flagged controlled it is not controlled again.
    In(h).m_nStreamMode |= KTLDEC_SMODE_PBR_SCHEDULED;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(In(h).KTLWritePBRSchedEncFileMain(dir.Path("song.ktlhd").c_str(), false));
    const std::string err = testing::internal::GetCapturedStderr();
    KTLDEC_SW_FREE_C_(h);
    EXPECT_NE(err.find("already contains PBR control"), std::string::npos) << err;
    EXPECT_EQ(dir.List(), "song.ktlhd\n");
}

TEST(PBRSegments, RegionRestartsTheTimeStampsAndEndsTheWalk) {
    TempStream file(SegmentedContainer({}), ".ktlhd");
    void* h = Loaded(file.path());
    ASSERT_NE(h, nullptr);
    CKTLDecLLInputApps& in = In(h);
    ASSERT_TRUE(in.KTLPBR_Set_Schedule_Region(101, 200));
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    unsigned long long pts = 1, decodeTime = 1;
    unsigned bytes = 0;
    std::vector<unsigned long long> times;
    while (in.KTLPBR_Get_Frame_Schedule(pts, decodeTime, bytes)) {
        times.push_back(pts);
        EXPECT_EQ(decodeTime, 0u);
    }
    ASSERT_EQ(times.size(), 100u);
    EXPECT_EQ(times[0], 0u);
    EXPECT_EQ(times[1], 960u); // 512 / 48000 s on the 90 kHz clock
    EXPECT_EQ(times[99], 95040u);
    // The whole stream again: no region.
    ASSERT_TRUE(in.KTLPBR_Set_Schedule_Region(-1, -1));
    EXPECT_FALSE(in.pPBRBuffer->GetBufferState(PBR_STATE_REGION));
    KTLDEC_SW_FREE_C_(h);
}

// An output that starts with two frames of codec delay (a container without codec delay): two
// empty frames at 0 and 960 ticks, then the stream's frames timed after them; as access units,
// one empty unit each with nothing in the buffer.
TEST(PBRSegments, LeadingEmptyFramesOfCodecDelay) {
    TempStream file(SegmentedContainer({}), ".ktlhd");
    void* h = Loaded(file.path());
    ASSERT_NE(h, nullptr);
    CKTLDecLLInputApps& in = In(h);
    int peak = 0, avg = 0;
    ASSERT_TRUE(in.KTLGeneratePBRSchedEncFileMain(nullptr, peak, avg, false, false));
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    unsigned long long pts = 0, decodeTime = 0;
    unsigned bytes = 0;
    ASSERT_TRUE(in.KTLPBR_Get_Frame_Schedule(pts, decodeTime, bytes));
    const unsigned firstFrameBytes = bytes; // without leading frames

    in.m_bLeadingDelayFrames = true;
    EXPECT_EQ(in.PBRLeadingEmptyFrames(), 2u);
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    const unsigned long long wantPTS[] = {0, 960, 1920, 2880};
    for (unsigned k = 0; k < 4; ++k) {
        ASSERT_TRUE(in.KTLPBR_Get_Frame_Schedule(pts, decodeTime, bytes)) << k;
        EXPECT_EQ(pts, wantPTS[k]) << k;
        EXPECT_EQ(decodeTime, 0u);
        if (k < 2) {
            EXPECT_EQ(bytes, 0u) << k;
        } else if (k == 2) {
            EXPECT_EQ(bytes, firstFrameBytes);
        }
    }
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    int first = -1, occupancy = -1;
    for (unsigned k = 0; k < 2; ++k) {
        ASSERT_TRUE(in.KTLPBR_Get_Frame_APAK_Schedule(first, pts, decodeTime, bytes, occupancy)) << k;
        EXPECT_EQ(first, 0);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(occupancy, 0);
        EXPECT_EQ(pts, wantPTS[k]);
    }
    ASSERT_TRUE(in.KTLPBR_Get_Frame_APAK_Schedule(first, pts, decodeTime, bytes, occupancy));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(pts, 1920u);
    EXPECT_EQ(occupancy, int(bytes));
    // Handed out directly, there are only two.
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    EXPECT_TRUE(in.KTLPBR_Create_2FrmCodecDelay(pts, decodeTime));
    EXPECT_TRUE(in.KTLPBR_Create_2FrmCodecDelay(pts, decodeTime));
    EXPECT_EQ(pts, 960u);
    EXPECT_FALSE(in.KTLPBR_Create_2FrmCodecDelay(pts, decodeTime));
    KTLDEC_SW_FREE_C_(h);
}

TEST(PBRSegments, RandomAccessGivesTheFramesOfTheWalkFromTheStart) {
    TempStream file(SegmentedContainer({}), ".ktlhd");
    void* h = Loaded(file.path());
    ASSERT_NE(h, nullptr);
    CKTLDecLLInputApps& in = In(h);
    int peak = 0, avg = 0;
    ASSERT_TRUE(in.KTLGeneratePBRSchedEncFileMain(nullptr, peak, avg, false, false));
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    CKTLDecRawFrameBuffer core, ext;
    std::vector<Bytes> seq;
    unsigned long long pts = 0, decodeTime = 0;
    unsigned nc = 0, ne = 0;
    while (in.KTLPBR_Get_Frame_Data(pts, decodeTime, nc, ne, &core, &ext))
        seq.emplace_back(ext.m_pbBuffer, ext.m_pbBuffer + ne);
    ASSERT_EQ(seq.size(), size_t(kSegFrames));
    for (unsigned frame : {1u, 2u, 150u, 300u}) {
        ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation(frame)) << frame;
        ASSERT_TRUE(in.KTLPBR_Get_Frame_Data(pts, decodeTime, nc, ne, &core, &ext)) << frame;
        EXPECT_EQ(Bytes(ext.m_pbBuffer, ext.m_pbBuffer + ne), seq[frame - 1]) << frame;
        EXPECT_EQ(pts, (unsigned long long)std::floor((frame - 1) * kFrameSec * 90000 + 0.5)) << frame;
    }
    // The walk's state sits in the records: a new schedule stores it again.
    EXPECT_TRUE(in.pPBRBuffer->GetBufferState(PBR_STATE_NAV_STORED));
    ASSERT_TRUE(in.KTLSchedulePBRBuffer(in.pPBRBuffer->nXmitRate, true));
    EXPECT_FALSE(in.pPBRBuffer->GetBufferState(PBR_STATE_NAV_STORED));
    KTLDEC_SW_FREE_C_(h);
}

TEST(PBRSegments, LoadingWithOrWithoutTheDatabase) {
    TempStream file(SegmentedContainer({}), ".ktlhd");
    // The database and the rates of a stream whose frames were all loaded.
    void* a = KTLDEC_SW_ALLOCATE_C_();
    KTLDEC_SW_PBR_Disable_Screen_Report_C_(a, true);
    testing::internal::CaptureStdout();
    const bool opened = KTLDEC_SW_INIT_PBR_C_(a, file.path().c_str(), 0) == 1;
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(In(a).KTLReadDataPBRBuffer(0, false, false, false));
    int peak = 0, avg = 0;
    ASSERT_TRUE(In(a).KTLGeneratePBRSchedEncFileMain(nullptr, peak, avg, false, false));
    unsigned size = 0;
    ASSERT_TRUE(In(a).KTLPBR_Get_PBR_DBase_Size(size));
    ASSERT_GT(size, 60u);
    std::vector<unsigned char> db(size);
    ASSERT_TRUE(In(a).KTLPBR_Get_PBR_DBase_Data(db.data(), size));
    KTLDEC_SW_FREE_C_(a);

    std::vector<unsigned char> damaged = db;
    damaged[70] ^= 0x10;
    struct Case {
        const std::vector<unsigned char>* db;
        bool fromDatabase;
    };
    for (const Case c : {Case{&db, true}, Case{nullptr, false}, Case{&damaged, false}}) {
        void* h = KTLDEC_SW_ALLOCATE_C_();
        KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
        testing::internal::CaptureStdout();
        ASSERT_EQ(KTLDEC_SW_INIT_PBR_C_(h, file.path().c_str(), 0), 1);
        CKTLDecLLInputApps& in = In(h);
        const bool ok =
            in.KTLPBR_Load_EncFile(c.db ? c.db->data() : nullptr, c.db ? unsigned(c.db->size()) : 0);
        int p = 0, v = 0;
        const bool rates = in.KTLPBR_Get_Schedule_BitRate(p, v);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        EXPECT_EQ(in.bPBRDBLoaded, c.fromDatabase);
        EXPECT_EQ(in.nPBRProgress, 100u);
        EXPECT_TRUE(in.pPBRBuffer->GetBufferState(PBR_STATE_SCHEDULED));
        EXPECT_TRUE(rates);
        EXPECT_EQ(p, peak);
        EXPECT_EQ(v, avg);
        KTLDEC_SW_FREE_C_(h);
    }
}

TEST(PBRSegments, ControlledFileGivesItsHeaderRatesAndPassesThrough) {
    Folder dir;
    ASSERT_TRUE(dir.Write("song.ktlhd", SegmentedContainer({})));
    const Written w = WriteSegments(dir.Path("song.ktlhd"), false, false);
    ASSERT_TRUE(w.ok) << w.said;
    void* h = KTLDEC_SW_ALLOCATE_C_();
    testing::internal::CaptureStdout();
    ASSERT_EQ(KTLDEC_SW_INIT_PBR_C_(h, dir.Path("songPBRCtrl.ktlhd").c_str(), 0), 1);
    CKTLDecLLInputApps& in = In(h);
    EXPECT_TRUE(in.KTLPBR_Load_EncFile(nullptr, 0));
    int p = 0, v = 0;
    EXPECT_TRUE(in.KTLPBR_Get_Schedule_BitRate(p, v));
    EXPECT_TRUE(in.KTLIsPBRScheduledEncFile());
    // Its frames pass through as they are.
    ASSERT_TRUE(in.KTLPBR_Init_FrameNavigation());
    CKTLDecRawFrameBuffer frame;
    unsigned long long pts = 0, decodeTime = 0;
    unsigned n = 0;
    ASSERT_TRUE(in.KTLPBR_Get_Frame_Data(pts, decodeTime, n, &frame));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, w.peak);
    EXPECT_EQ(v, w.avg);
    unsigned interval = 0;
    const std::vector<uint64_t> nav = NavEntries(dir.Path("songPBRCtrl.ktlhd"), interval);
    ASSERT_FALSE(nav.empty());
    const Bytes file = ReadAll(dir.Path("songPBRCtrl.ktlhd"));
    ASSERT_LE(nav[0] + n, file.size());
    EXPECT_EQ(Bytes(frame.m_pbBuffer, frame.m_pbBuffer + n),
              Bytes(file.begin() + nav[0], file.begin() + nav[0] + n));
    KTLDEC_SW_FREE_C_(h);
}

} // namespace

namespace {

// Real encodes begin with codec-delay frames, which the schedule sends in their own periods:
// the controlled file carries them too, and the model rebuilds every source frame from it.
TEST(PBRSegmentsCodecDelay, DelayFramesAreCarriedInTheirOwnSlots) {
    Folder dir;
    ASSERT_TRUE(dir.Write("song.ktlhd", MakeContainer(1, 2 * kLen)));
    void* h = Loaded(dir.Path("song.ktlhd"));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(In(h).pPBRBuffer->nStartFrame, 2);
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    const bool ok = In(h).KTLGeneratePBRSchedEncFileMain(nullptr, peak, avg, false, false) &&
                    In(h).KTLGeneratePBRScheduledEncFile(dir.Path("song.ktlhd").c_str(), false);
    const std::string said = testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h);
    ASSERT_TRUE(ok) << said;

    const std::string outName = dir.Path("songPBRCtrl.ktlhd");
    unsigned interval = 0;
    const std::vector<uint64_t> nav = NavEntries(outName, interval);
    ASSERT_EQ(nav.size(), size_t(kFrames));
    std::vector<Rebuilt> out;
    ASSERT_TRUE(SplitFrames(ReadAll(outName), nav[0], kFrames, out));
    std::vector<Bytes> src;
    for (unsigned k = 0; k < kFrames; ++k) {
        Rebuilt r;
        ASSERT_TRUE(ReadBack(Frames()[k], r));
        src.push_back(r.xll);
    }
    std::vector<size_t> firstSlot;
    int moved = 0;
    ExpectSourceRebuilt(out, src, 128, firstSlot, moved);
    EXPECT_EQ(out[0].xll, src[0]); // each delay frame alone in its own slot
    EXPECT_EQ(out[1].xll, src[1]);
}

} // namespace
