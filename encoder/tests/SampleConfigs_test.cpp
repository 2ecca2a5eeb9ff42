// The sample configurations and a table of broken ones, parsed from text and validated; the
// default substream header of each sample that carries one, packed and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamformat/DecFrameBuffer.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/tests/ChSetHelpers.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmFrm.h"

using cfgtest::QuietConfig;

namespace {

// The driver's checks (run by validation), validation and parameter derivation; the last
// message of a failure, else empty.
std::string Validate(QuietConfig& q) {
    return cfgtest::ValidateAndDerive(q.drv);
}

struct Sample {
    const char* file;
    const char* failure; // part of the failure message; null when the sample passes
};

} // namespace

TEST(SampleConfigs, EachSampleValidates) {
    // The 7.1 sample's rear matrix has outputs Ls, Rs only, while a non-primary set's matrix
    // must give every channel of the sets up to its target (stereo and surround: 6): the
    // driver's cross-check refuses it. The LBR sample's one mix configuration is one to one
    // (each speaker fed by its own channel), so no embedded-downmix check applies; it passes
    // validation and sets the low-bit-rate engine up.
    const Sample samples[] = {
        {"bd_51_lossless_core.cfg", nullptr},
        {"dvd_stereo_lossy.cfg", nullptr},
        {"bd_71_embedded_stereo.cfg",
         "Number of matrix outputs and channel sum do not equate for DmxRearToSurround!"},
        {"bd_lbr_secondary.cfg", nullptr},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        QuietConfig q;
        ASSERT_TRUE(q.Parse(cfgtest::ReadFile(std::string(KTL_TEST_DATA_DIR) + "/" + s.file)));
        testing::internal::CaptureStdout();
        const std::string message = Validate(q);
        testing::internal::GetCapturedStdout();
        if (s.failure == nullptr)
            EXPECT_EQ(message, "");
        else
            EXPECT_NE(message.find(s.failure), std::string::npos) << message;
    }
}

TEST(SampleConfigs, Lossless51HeaderReadsBack) {
    QuietConfig q;
    ASSERT_TRUE(q.Parse(cfgtest::ReadFile(std::string(KTL_TEST_DATA_DIR) + "/bd_51_lossless_core.cfg")));
    ASSERT_EQ(Validate(q), "");
    Config_type& c = *q.cfg;
    EXPECT_EQ(c.Plan().m_nDialNormCode, 4);                     // DIALOGNORM = -27
    EXPECT_EQ(c.m_pKTLHDFile->GetMetaHdr()->nFrameRateCode, 1); // 23.976
    CKTLSubStrmFrm f;
    ASSERT_TRUE(c.SetupDefaultSubStreamHdr(q.drv, &f, 0, true));
    f.GetAssetHdrByIndex(0)->SetCompFsize(KTL_EXSUBSTREAM_XLL, 1000);
    f.GetAssetHdrByIndex(0)->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 1, 32, 0);
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    ASSERT_TRUE(f.CreateEncodedOutBuffer(32));
    CKTLDecFrameBuffer r;
    r.m_bOwnBuffer = true;
    ASSERT_TRUE(r.FillFrameBuffer(f.m_OutBuffer.data(), f.m_nOutBufferLen, 1));
    r.ResetReader();
    CKTLSubStrmHdr back;
    ASSERT_TRUE(back.UnpackSubStreamHeader(&r));
    EXPECT_TRUE(back.Compare(f));
    const CKTLAssetHeader* a = back.GetAssetHdrByIndex(0);
    EXPECT_EQ(a->nuDialNormCode, 4u);
    EXPECT_EQ(a->nuTotalNumChs, 6u);
    EXPECT_EQ(a->nuBitResolution, 24u);
}

TEST(SampleConfigs, BrokenConfigurations) {
    struct Broken {
        const char* name;
        std::string text;
        const char* message;
    };
    const std::string stereo = "BEGIN CHSETOBJ st\nCHANNEL L KTL_CHCFG_LEFT\nCHANNEL R KTL_CHCFG_RIGHT\n"
                               "BITWIDTH = 16\nSAMPLERATE = ";
    const Broken cases[] = {
        {"secondary audio on DVD",
         stereo + "48000\nEND CHSETOBJ\nBEGIN LOSSY\nBITRATE = 754500\nSECONDARY_AUDIO\nEND LOSSY\n"
                  "BEGIN PACKAGE\nst\nMEDIA_TYPE = DVDVideo\nEND PACKAGE\n",
         "MEDIA_TYPE is incorrect\n\n"},
        {"low bit rate with lossless",
         stereo + "48000\nEND CHSETOBJ\nBEGIN LBR\nBITRATE = 192000\nEND LBR\nBEGIN LOSSLESS\nEND LOSSLESS\n"
                  "BEGIN PACKAGE\nst\nMEDIA_TYPE = BD\nEND PACKAGE\n",
         "This version of encoder does not allow LBR with Lossless encoding.\n\n\n"},
        {"drop-frame start without ';'",
         stereo + "48000\nEND CHSETOBJ\nBEGIN LOSSY\nBITRATE = 1509000\nEND LOSSY\n"
                  "BEGIN PACKAGE\nst\nMEDIA_TYPE = BD\nTIMECODE START = 01:00:00:00\nEND PACKAGE\n",
         "Bad timecode : 01:00:00:00\n\n"},
        {"CD at 32 kHz",
         stereo +
             "32000\nEND CHSETOBJ\nBEGIN LOSSY\nEND LOSSY\nBEGIN PACKAGE\nst\nMEDIA_TYPE = CD\nEND PACKAGE\n",
         "Unsupported sampling frequency 32000 Hz for CD/DVDv mode.\n\n"},
        {"no media type",
         stereo + "48000\nEND CHSETOBJ\nBEGIN LOSSY\nBITRATE = 768000\nEND LOSSY\nBEGIN PACKAGE\nst\nEND "
                  "PACKAGE\n",
         "MEDIA_TYPE must be set\n\n"},
        {"lossless on broadcast",
         stereo + "48000\nEND CHSETOBJ\nBEGIN LOSSLESS\nEND LOSSLESS\n"
                  "BEGIN PACKAGE\nst\nMEDIA_TYPE = BROADCAST\nEND PACKAGE\n",
         "MEDIA_TYPE is incorrect\n\n"},
    };
    for (const Broken& b : cases) {
        SCOPED_TRACE(b.name);
        QuietConfig q;
        ASSERT_TRUE(q.Parse(b.text));
        EXPECT_EQ(Validate(q), b.message);
    }
}
