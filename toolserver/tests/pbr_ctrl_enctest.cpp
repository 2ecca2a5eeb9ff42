// Peak-bit-rate-controlled files of a real encode (the fixture's 5.1 / 48 kHz / 24-bit lossless
// encode through encserver, with its codec-delay frames): written whole and segment by
// segment, each passes streamverify, decodes to the samples its source decodes to, is flagged
// PBR-scheduled with a buffer size of at least 128 kB in steps of 16, and its proof's digest
// is md5sum's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/stream_decode.h"
#include "testsupport/temp_folder.h"

namespace {

using seekstreams::Folder;

TEST(PBRCtrlEncode, ControlledFilesOfARealEncodeVerifyAndDecodeLikeIt) {
    Folder dir;
    const std::string in = dir.Path("grid51.ktlhd"), out = dir.Path("grid51PBRCtrl.ktlhd");
    std::filesystem::copy_file(std::string(KTL_TOOL_ENCODES) + "/grid51.ktlhd", in);
    std::string said;
    const auto source = streammaker::DecodeFrames(in, 6, said);
    ASSERT_GT(source.size(), 100u);

    for (const bool segmented : {false, true}) {
        std::filesystem::remove(out);
        void* h = KTLDEC_SW_ALLOCATE_C_();
        int peak = 0, avg = 0, ok = 0;
        testing::internal::CaptureStdout();
        if (segmented) {
            ok = KTLDEC_SW_INIT_PBR_C_(h, in.c_str(), 0);
            while (ok == 1 && KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1) {
            }
            ok = ok == 1 ? KTLDEC_SW_PBR_GenWholePBRCtrlEncFile_C_(h, in.c_str(), false, false) : 0;
        } else {
            ok = KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, in.c_str(), &peak, &avg, true);
        }
        said = testing::internal::GetCapturedStdout();
        const std::string digest = KTLDecStreamFromHandle(h)->Input().m_strPBRCtrlDigest;
        KTLDEC_SW_FREE_C_(h);
        ASSERT_EQ(ok, 1) << segmented << "\n" << said;
        EXPECT_EQ(dir.List(), "grid51.ktlhd\ngrid51PBRCtrl.ktlhd\n");
        EXPECT_EQ(digest, Folder::Run("md5sum '" + out + "'").substr(0, 32));
        EXPECT_NE(said.find("The MD5 hash for the file is:\n" + digest + " *" + out + "\n"),
                  std::string::npos);

        FILE* f = std::fopen(out.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        CKTLHDFile hd;
        const bool read = hd.ReadFile(f);
        std::fclose(f);
        ASSERT_TRUE(read);
        EXPECT_TRUE(hd.GetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled));
        ASSERT_NE(hd.GetExtSSHdr(), nullptr);
        EXPECT_GE(hd.GetExtSSHdr()->nPBRBufSize, 128u);
        EXPECT_EQ(hd.GetExtSSHdr()->nPBRBufSize % 16, 0u);

        EXPECT_EQ(std::system((std::string(KTL_STREAMVERIFY) + " '" + out + "' > /dev/null 2>&1").c_str()), 0)
            << segmented;
        const auto controlled = streammaker::DecodeFrames(out, 6, said);
        EXPECT_EQ(controlled.size(), source.size()) << segmented;
        EXPECT_TRUE(controlled == source) << segmented;
    }
}

} // namespace
