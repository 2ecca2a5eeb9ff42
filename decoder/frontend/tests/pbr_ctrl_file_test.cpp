// Peak-bit-rate-controlled stream files written from a container of real lossless encodes: the
// file is put beside its input under "<base>PBRCtrl.ktlhd", proved by MD5 (the digest equals
// md5sum's), flagged PBR-scheduled with a buffer size of at least 128 kB in steps of 16, decodes
// to the source's samples, and is recognised as controlled when analysed again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <md5.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/tests/pbr_model.h"
#include "streamformat/KTLHDChunks.h"
#include "testsupport/DecReportCapture.h"
#include "testsupport/seek_streams.h"
#include "testsupport/temp_folder.h"

namespace {

using namespace seekstreams;

// A decoder handle with the folder's leaf (a container of the seeking streams, navigation entry
// every frame) analysed and scheduled, the report off; null when that fails.
void* Scheduled(const Folder& dir, const std::string& leaf) {
    if (!dir.Write(leaf, MakeContainer(1, 0))) return nullptr;
    void* h = KTLDEC_SW_ALLOCATE_C_();
    int peak = 0, avg = 0;
    KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
    testing::internal::CaptureStdout();
    const int ok = KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, dir.Path(leaf).c_str(), &peak, &avg, false);
    testing::internal::GetCapturedStdout();
    if (ok == 1) return h;
    KTLDEC_SW_FREE_C_(h);
    return nullptr;
}

TEST(PBRCtrlFile, BaseNamesCutOnlyTheLastComponentsExtension) {
    EXPECT_EQ(PBRCtrlBaseName("song.ktlhd"), "song");
    EXPECT_EQ(PBRCtrlBaseName("/a/b/song.ktlhd"), "/a/b/song");
    EXPECT_EQ(PBRCtrlBaseName("/a/b.dir/song"), "/a/b.dir/song");
    EXPECT_EQ(PBRCtrlBaseName("/a/b.dir/song.x.ktlhd"), "/a/b.dir/song.x");
    EXPECT_EQ(PBRCtrlBaseName("song"), "song");
}

// The read-back proof: the header and the data each against their digest; any mismatch is a
// failure without the success lines.
TEST(PBRCtrlFile, ProofComparesHeaderAndDataDigests) {
    Folder dir;
    Bytes file(5000);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = uint8_t(i * 7 + 3);
    ASSERT_TRUE(dir.Write("x.ktlhd", file));
    unsigned char header[16], data[16];
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, file.data(), 100);
    MD5Final(header, &c);
    MD5Init(&c);
    MD5Update(&c, file.data() + 100, file.size() - 100);
    MD5Final(data, &c);
    const std::string md5sum = Folder::Run("md5sum '" + dir.Path("x.ktlhd") + "'").substr(0, 32);

    CKTLDecLLInputApps in;
    std::string hex;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(in.KTLVerifyPBRScheduledEncFile(dir.Path("x.ktlhd"), data, header, 100, hex, "shown.ktlhd"));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hex, md5sum);
    EXPECT_NE(said.find("The MD5 hash for the file is:\n" + md5sum + " *shown.ktlhd\n"), std::string::npos)
        << said;

    unsigned char wrong[16];
    std::copy(data, data + 16, wrong);
    wrong[5] ^= 1;
    for (const bool badHeader : {false, true}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(in.KTLVerifyPBRScheduledEncFile(dir.Path("x.ktlhd"), badHeader ? data : wrong,
                                                     badHeader ? wrong : header, 100, hex));
        const std::string failed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(hex, "");
        EXPECT_EQ(failed.find("exactly matches"), std::string::npos);
    }
    testing::internal::CaptureStdout();
    EXPECT_FALSE(in.KTLVerifyPBRScheduledEncFile(dir.Path("none.ktlhd"), nullptr, nullptr, 0, hex));
    testing::internal::GetCapturedStdout();
}

TEST(PBRCtrlFile, WrittenFileIsProvedFlaggedAndDecodesLikeItsSource) {
    Folder dir;
    ASSERT_TRUE(dir.Write("song.ktlhd", MakeContainer(1, 0))); // navigation entry every frame
    const std::string in = dir.Path("song.ktlhd");
    const std::string outName = dir.Path("songPBRCtrl.ktlhd");

    void* h = KTLDEC_SW_ALLOCATE_C_();
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    const int ok = KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, in.c_str(), &peak, &avg, true);
    const std::string said = testing::internal::GetCapturedStdout();
    const std::string digest = KTLDecStreamFromHandle(h)->Input().m_strPBRCtrlDigest;
    KTLDEC_SW_FREE_C_(h);
    ASSERT_EQ(ok, 1) << said;
    EXPECT_GT(peak, 0);
    EXPECT_GT(avg, 0);
    EXPECT_EQ(dir.List(), "song.ktlhd\nsongPBRCtrl.ktlhd\n"); // no temporary file left

    // The proof, with the digest md5sum computes for the file.
    const std::string md5sum = Folder::Run("md5sum '" + outName + "'").substr(0, 32);
    ASSERT_EQ(md5sum.size(), 32u);
    EXPECT_EQ(digest, md5sum);
    EXPECT_NE(said.find("Performing MD5 verification on the data created in memory by the PBR smoothing."),
              std::string::npos);
    EXPECT_NE(said.find("The recorded file exactly matches the data created in memory by the PBR smoothing."),
              std::string::npos);
    EXPECT_NE(said.find("The MD5 hash for the file is:\n" + md5sum + " *" + outName + "\n"),
              std::string::npos)
        << said;

    // Flagged and described; decodes frame by frame to the source.
    Opened o(outName);
    ASSERT_TRUE(o.ok);
    CKTLDecLLInputApps& input = o.s.Input();
    EXPECT_NE(input.m_nStreamMode & KTLDEC_SMODE_PBR_SCHEDULED, 0u);
    const CKTLHDExtSSMetaHdr* ext = input.m_pHDFile->GetExtSSHdr();
    ASSERT_NE(ext, nullptr);
    EXPECT_GE(ext->nPBRBufSize, 128u);
    EXPECT_EQ(ext->nPBRBufSize % 16, 0u);
    EXPECT_EQ(int(ext->nAvgBitRate), avg); // no core substream: nothing to take off
    EXPECT_GT(ext->nPeakBitRate, 0u);
    o.ExpectFramesFrom(1, kFrames);

    // Analysed again, the file says it is controlled already.
    void* h2 = KTLDEC_SW_ALLOCATE_C_();
    testing::internal::CaptureStdout();
    EXPECT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h2, outName.c_str(), &peak, &avg, false), 1);
    const std::string again = testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h2);
    EXPECT_NE(again.find("Encoded file already contains PBR control"), std::string::npos) << again;
}

TEST(PBRCtrlFile, NavigationTextHasALinePerFrameAtItsFilePosition) {
    Folder dir;
    const std::string in = dir.Path("take.1.ktlhd");
    void* h = Scheduled(dir, "take.1.ktlhd");
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    const bool ok = KTLDecStreamFromHandle(h)->Input().KTLGeneratePBRScheduledEncFile(in.c_str(), true);
    testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h);
    ASSERT_TRUE(ok);
    EXPECT_EQ(dir.List(), "take.1.ktlhd\ntake.1PBRCtrl.ktlhd\ntake.1PBRCtrl_NavTbl.txt\n");

    // Each frame line: sample position, file position, core bytes, extension bytes; the frames
    // lie back to back from the first position, and the last ends where the stream data ends.
    std::ifstream nav(dir.Path("take.1PBRCtrl_NavTbl.txt"));
    std::string line;
    unsigned frames = 0;
    unsigned long long next = 0;
    while (std::getline(nav, line)) {
        unsigned long long samples, pos;
        unsigned core, extBytes;
        if (std::sscanf(line.c_str(), "\t%llu\t%llu\t%u\t%u", &samples, &pos, &core, &extBytes) != 4)
            continue;
        EXPECT_EQ(samples, 512ull * frames);
        EXPECT_EQ(core, 0u);
        if (frames > 0) {
            EXPECT_EQ(pos, next) << frames;
        }
        next = pos + extBytes;
        ++frames;
    }
    EXPECT_EQ(frames, kFrames);
    Opened o(dir.Path("take.1PBRCtrl.ktlhd"));
    ASSERT_TRUE(o.ok);
    int64_t end = 0;
    ASSERT_TRUE(o.s.Input().m_pHDFile->GetStreamDataEndPos(&end));
    EXPECT_EQ(uint64_t(end), next);
}

TEST(PBRCtrlFile, ScheduledOrNotByHeaderOrFirstFrame) {
    Folder dir;
    ASSERT_TRUE(dir.Write("a.ktlhd", MakeContainer(1, 0)));
    ASSERT_TRUE(
        dir.Write("own.ktlhd",
                  Container(Concat({LosslessFrame(300, 1, 0, 144), LosslessFrame(300, 2)}), 2, 512, 48000)));
    struct Case {
        const char* file;
        bool analyse;
        bool want;
        const char* said;
    };
    const Case cases[] = {
        {nullptr, false, false, "PBR analysis is not initialized\n"},
        {"a.ktlhd", true, false, ""},  // VBR, analysed, no control of its own
        {"own.ktlhd", true, true, ""}, // first frame carries a 144 kB buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "none");
        void* h = KTLDEC_SW_ALLOCATE_C_();
        CKTLDecLLInputApps& in = KTLDecStreamFromHandle(h)->Input();
        testing::internal::CaptureStdout();
        if (c.analyse) {
            EXPECT_EQ(KTLDEC_SW_INIT_PBR_C_(h, dir.Path(c.file).c_str(), 0), 1);
            while (KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1) {
            }
        }
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        EXPECT_EQ(in.KTLIsPBRScheduledEncFile(), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
        if (c.want) {
            EXPECT_TRUE(in.m_pHDFile->GetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled)); // the model is flagged
        }
        KTLDEC_SW_FREE_C_(h);
    }
    // A controlled file says so by its header.
    void* h = KTLDEC_SW_ALLOCATE_C_();
    int peak = 0, avg = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, dir.Path("a.ktlhd").c_str(), &peak, &avg, true), 1);
    testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h);
    Opened o(dir.Path("aPBRCtrl.ktlhd"));
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.s.Input().KTLIsPBRScheduledEncFile());
}

// An abort from another thread, sent once the output has been created, stops the generation
// after the frame in progress: false, and neither the output nor its temporary file is left.
TEST(PBRCtrlFile, AbortFromAnotherThreadLeavesNoFile) {
    Folder dir;
    void* h = Scheduled(dir, "song.ktlhd");
    ASSERT_NE(h, nullptr);
    pbrmodel::ExpectAbortLeavesOnlyTheSource(
        dir, h,
        [&] { return KTLDEC_SW_PBR_GenPBRCtrlEncFile_C_(h, dir.Path("song.ktlhd").c_str(), nullptr, true); },
        int(kFrames));
}

// A file that cannot be put in place (its final name is a folder) fails the generation and leaves
// what held the final name as it was, with no temporary file beside it.
TEST(PBRCtrlFile, AFailedRenameLeavesTheFinalNameAsItWas) {
    Folder dir;
    void* h = Scheduled(dir, "song.ktlhd");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(::mkdir(dir.Path("songPBRCtrl.ktlhd").c_str(), 0700), 0);
    testing::internal::CaptureStdout();
    const int ok = KTLDEC_SW_PBR_GenPBRCtrlEncFile_C_(h, dir.Path("song.ktlhd").c_str(), nullptr, true);
    const std::string out = testing::internal::GetCapturedStdout();
    KTLDEC_SW_FREE_C_(h);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find(dir.Path("songPBRCtrl.ktlhd") + " could not be put in place.\n"), std::string::npos)
        << out;
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path("songPBRCtrl.ktlhd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(dir.List(), "song.ktlhd\nsongPBRCtrl.ktlhd\n");
}

TEST(PBRCtrlFile, RefusalsLeaveNoFile) {
    Folder dir;
    // A container already controlled is not controlled again.
    std::vector<uint64_t> offsets;
    Bytes plain = Container(FramesOf(20, offsets), 20, kLen, kRate, 0, {}, 0, 0x02,
                            [](CKTLHDFile& f) { f.SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true); });
    ASSERT_TRUE(dir.Write("plain.ktlhd", plain));
    void* h = KTLDEC_SW_ALLOCATE_C_();
    DecReportCapture reports;
    KTLDEC_SW_INIT_PBR_C_(h, dir.Path("plain.ktlhd").c_str(), 0);
    while (KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1) {
    }
    CKTLDecLLInputApps& in = KTLDecStreamFromHandle(h)->Input();
    const bool opened = bool(in.pPBRBuffer); // the frames are lossless: the analysis opens
    const bool ok = opened && in.KTLGeneratePBRScheduledEncFile(dir.Path("plain.ktlhd").c_str(), true);
    const std::string err = reports.err;
    KTLDEC_SW_FREE_C_(h);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(ok);
    EXPECT_EQ(dir.List(), "plain.ktlhd\n");
    EXPECT_NE(err.find("Encoded file " + dir.Path("plain.ktlhd") + " already contains PBR control.\n"),
              std::string::npos)
        << err;
}

} // namespace
