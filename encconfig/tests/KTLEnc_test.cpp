// The C interface: its failure conventions (nothing throws across it), null handles, the
// callback owner and the settings it forwards.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "encconfig/KTLEnc.h"
#include "encconfig/tests/ChSetHelpers.h"

using cfgtest::AddSet;

namespace {

// One callback call as the test saw it. code starts at 99, so a 0 found later was passed in by the
// call and is not the default.
struct Received {
    void* owner = nullptr;
    unsigned code = 99;
    std::string text;
};
std::vector<Received> g_received;

// Copies text into a std::string at once, so a record stays readable whatever becomes of the
// pointer after the call returns.
void Callback(void* owner, unsigned int code, char* text)
{
    g_received.push_back({owner, code, text});
}

// An encoder whose error and warning streams are kept.
struct Handle {
    // err takes errors and warnings together while info stays apart. The streams are declared
    // after h, yet they are constructed before this body runs, so the pointers handed over refer
    // to live objects.
    Handle(KTLEncMsgCallback cb = nullptr) : h(KTLEnc_CreateEncoder(cb))
    {
        h->m_pConfig->m_pErrStream = &err;
        h->m_pConfig->m_pWarnStream = &err;
        h->m_pConfig->m_pInfoStream = &info;
    }
    // Runs before err and info are destroyed, so the streams are still there while the encoder is
    // being torn down.
    ~Handle() { KTLEnc_DestroyEncoder(h); }
    Config_type& cfg() { return *h->m_pConfig; }
    std::string Last() { return KTLEnc_GetLastError(h); }
    CEnc* h;
    std::ostringstream err, info;
};

void Lossy51(Config_type& c)
{
    c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
    c.m_nMediaType = 7;
    c.m_nDiscKind = 1;
    c.m_nBitRate = 1509000;
    AddSet(c, "main", cfgtest::kMask51, 24, 48000, 9);
    cfgtest::MarkChecked(c);
}

}  // namespace

// These entry points answer a null handle with their own failure value: 0 for a count, nullptr for
// a pointer, -1 for a status and false for a setter. Destroying null must simply return.
TEST(KTLEnc, NullHandles)
{
    KTLEnc_DestroyEncoder(nullptr);
    EXPECT_EQ(KTLEnc_GetNumInChannels(nullptr), 0u);
    EXPECT_EQ(KTLEnc_GetDataInCh(nullptr, 1), nullptr);
    EXPECT_EQ(KTLEnc_GetDataInByChIndex(nullptr, 0), nullptr);
    EXPECT_EQ(KTLEnc_ValidateConfigStream(nullptr), -1);
    EXPECT_EQ(KTLEnc_EncodeFrame(nullptr, true, 0), nullptr);
    EXPECT_FALSE(KTLEnc_SetDRCProfile(nullptr, 1));
}

TEST(KTLEnc, SyntaxErrorIsCaughtAndLogged)
{
    Handle e;
    // The $ stands on the third line, which is the number the message must give. The same handle
    // then parses a good stream, so a failed parse has to leave it usable.
    std::istringstream text("BEGIN CHSETOBJ a\nBITWIDTH=24\nBITWIDTH=$\n");
    EXPECT_EQ(KTLEnc_ParseConfigStream(e.h, &text), -1);
    EXPECT_EQ(e.err.str(), "Syntax error in configuration at line (3)\n\n");
    EXPECT_EQ(e.info.str(), "PROGRAM TERMINATED\n");
    // The last error holds the closing text that went to info, not the syntax error text that went
    // to err.
    EXPECT_EQ(e.Last(), "PROGRAM TERMINATED\n");
    std::istringstream good("BEGIN CHSETOBJ a\nBITWIDTH=24\nEND CHSETOBJ\n");
    EXPECT_EQ(KTLEnc_ParseConfigStream(e.h, &good), 0);
}

TEST(KTLEnc, ValidationFailuresComeBackAsMinusOne)
{
    {
        Handle e;  // the driver's first check fails: said so, not thrown
        EXPECT_EQ(KTLEnc_ValidateConfigStream(e.h), -1);
        EXPECT_EQ(e.Last(), "No PACKAGE defined\n\n");
        EXPECT_EQ(KTLEnc_PreValidateConfigStream(e.h), -1);
        EXPECT_EQ(e.Last(), "PROGRAM TERMINATED\n");
    }
    {
        Handle e;
        Lossy51(e.cfg());
        // One main set and sixteen more make 17, one over the limit named in the message.
        for (int i = 1; i < 17; ++i) AddSet(e.cfg(), "s" + std::to_string(i), 0x800, 24, 48000, -1);
        EXPECT_EQ(KTLEnc_ValidateConfigStream(e.h), -1);
        EXPECT_EQ(e.Last(), "17 channel sets applied. Encoder maximum is 16.\n\n");
    }
    {
        Handle e;  // the lossless ES-matrixing refusal is not a kERROR: its text is kept
        e.cfg().SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
        e.cfg().m_nMediaType = 7;
        AddSet(e.cfg(), "main", cfgtest::kMask51, 24, 48000, 9)->m_bExtSurround = true;
        e.cfg().m_pEncTimeDProc->m_nuTotalNumCh = 7;
        cfgtest::MarkChecked(e.cfg());
        EXPECT_EQ(KTLEnc_ValidateConfigStream(e.h), -1);
        EXPECT_EQ(e.Last(), "EncoderConfigError");
    }
    {
        Handle e;  // a valid configuration stops where the encode driver is missing
        Lossy51(e.cfg());
        EXPECT_EQ(KTLEnc_ValidateConfigStream(e.h), -1);
        EXPECT_NE(e.Last().find("Init is not built"), std::string::npos);
        EXPECT_EQ(e.cfg().m_Core.nProjFSIZE, 2012);  // the parameters were derived first
    }
}

TEST(KTLEnc, WarningsReachTheCallbackWithTheHandle)
{
    Handle e(Callback);
    e.cfg().SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
    e.cfg().SetEncodeMode(KTLENC_MODE_MIXING_ASSET, true);
    e.cfg().m_nMediaType = 7;
    AddSet(e.cfg(), "main", cfgtest::kMask51, 24, 48000, 9);
    cfgtest::MarkChecked(e.cfg());
    // Drops records left by the set-up or by earlier tests, so that entry 0 is the first message
    // of the validation itself.
    g_received.clear();
    KTLEnc_ValidateConfigStream(e.h);
    ASSERT_FALSE(g_received.empty());
    EXPECT_EQ(g_received[0].owner, static_cast<void*>(e.h));
    EXPECT_EQ(g_received[0].code, 0u);
    EXPECT_EQ(g_received[0].text, "MIXING ASSET does NOT have asset name defined\n");
    EXPECT_EQ(e.err.str().find("MIXING ASSET"), std::string::npos);  // not to the warning stream
}

TEST(KTLEnc, SettingsAndQueries)
{
    Handle e;
    Config_type& c = e.cfg();
    EXPECT_FALSE(KTLEnc_SetDRCProfile(e.h, 6));
    EXPECT_TRUE(KTLEnc_SetDRCProfile(e.h, 3));  // true whatever the update answers
    // 0 and 32 are refused while 31 is accepted below, which pins the upper end of the range and
    // shows that 0 lies outside it.
    EXPECT_FALSE(KTLEnc_SetBCastDialNorm(e.h, 0));
    EXPECT_FALSE(KTLEnc_SetBCastDialNorm(e.h, 32));
    // The 9 is planted so that the 0 read back must have been written by the call: a setting of 31
    // is stored as 0.
    c.m_pDynArrays[Config_type::kDynDialNorm]->pData[0] = 9;
    EXPECT_TRUE(KTLEnc_SetBCastDialNorm(e.h, 31));
    EXPECT_EQ(c.m_pDynArrays[Config_type::kDynDialNorm]->pData[0], 0u);
    EXPECT_TRUE(KTLEnc_EnableBranchPoint(e.h));
    EXPECT_TRUE(c.m_bDynBranchPt[0]);
    std::string name = "Commentary";
    EXPECT_TRUE(KTLEnc_SetMixAssetName(e.h, name));
    EXPECT_TRUE(c.m_bMixAssetNameSet);

    c.m_nMediaType = 2;
    c.m_nBitRate = 1234800;
    EXPECT_TRUE(KTLEnc_IsCDEncode(e.h));
    EXPECT_FALSE(KTLEnc_IsKTLHDEncode(e.h));

    AddSet(c, "main", cfgtest::kMask51, 20, 96000, 9);
    unsigned v = 0;
    EXPECT_TRUE(KTLEnc_GetChSetBitsPerSampleByChIndex(e.h, 0, &v));
    EXPECT_EQ(v, 20u);
    EXPECT_TRUE(KTLEnc_GetChSetSampleRateByChMask(e.h, 0x20, &v));
    EXPECT_EQ(v, 96000u);
    // Indexes count from 0, so the six channels of the 5.1 set end at index 5 and 6 is the first
    // one refused.
    EXPECT_FALSE(KTLEnc_GetChSetBitsPerSampleByChIndex(e.h, 6, &v));
    EXPECT_EQ(e.Last(), "Channel index 6 is not specified in configuration\n\n");
    // The mask names a single channel, but the width checked is that of the whole set, which drops
    // from 20 to 16.
    EXPECT_TRUE(KTLEnc_ReInitChSetData(e.h, 0x2, 16, 48000));
    EXPECT_EQ(c.m_ChSetObjs[0]->m_nBitWidth, 16);

    int peak = 0, average = 0;  // no encode driver figures yet: refused, not thrown
    EXPECT_FALSE(KTLEnc_GetPBR(e.h, &peak, &average));
    EXPECT_EQ(KTLEnc_SearchDynScale(e.h, 0, 100), -1);
    // The x proves that a failed call empties the buffer. An MD5 in hexadecimal takes 32
    // characters, and the terminator makes 33.
    char md5[33] = "x";
    EXPECT_FALSE(KTLEnc_VerifyMedia(e.h, "/nonexistent/file", md5));
    EXPECT_EQ(md5[0], '\0');
}
